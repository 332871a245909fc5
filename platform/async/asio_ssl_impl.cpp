// Asio's SSL layer, compiled once.
#include <boost/asio/ssl/impl/src.hpp>
