#include "services/startup_service.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(StartupServiceTest, Placeholder) {}

}  // namespace
}  // namespace app
