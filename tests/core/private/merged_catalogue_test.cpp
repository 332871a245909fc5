// The merged list answers.

#include <gtest/gtest.h>

namespace tamrel::testing {
namespace {}  // namespace
}  // namespace tamrel::testing
