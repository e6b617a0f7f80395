#include "test_hooks/test_hooks.hpp"

namespace qb::desktop {

// The normal program carries no test hook.
void install_test_hooks() {}

}  // namespace qb::desktop
