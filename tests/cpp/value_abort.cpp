// Built without exceptions, value() of a failed result cannot throw: it says
// so on standard error and aborts (value_abort.cmake runs it).
#include <tallix/tallix.hpp>

int main() {
    const tallix4::result<int> r(tallix4::errc::invalid_tag);
    if (r.value_or(-1) != -1) return 1;
    return r.value();  // aborts
}
