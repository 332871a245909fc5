// The common headers of cmake/pch/common.hpp, and GoogleTest's, for the test programs.
#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
