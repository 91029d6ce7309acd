#pragma once

#include "agents/catalogue.h"
#include "host/layer.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

// Runs the windowless end-to-end check, prints its lines on standard error and writes the JSON
// report to `report_path`. Success or the failure's message.
std::expected<void, std::string> run_self_test(const Layer& layer,
                                               const std::filesystem::path& data_dir,
                                               const std::string& report_path,
                                               std::optional<Agent> agent);

}  // namespace qv
