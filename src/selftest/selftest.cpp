#include "selftest/selftest.h"

#include <cstdio>

namespace qv {

std::expected<void, std::string> run_self_test(const Layer&, const std::filesystem::path&,
                                               const std::string&, std::optional<Agent>) {
    std::fputs("[self-test] the self-test is not available in this build yet\n", stderr);
    return std::unexpected(std::string("the self-test is not available in this build yet"));
}

}  // namespace qv
