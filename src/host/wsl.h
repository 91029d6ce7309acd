// The WSL layer: the server lives in a distribution of its own, "Quarnvale", as user "quarnvale".
//
// All functions are safe from any thread; wsl_ensure_distribution runs under the start lock.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "host/errors.h"
#include "host/pins.h"
#include "host/progress.h"

namespace qv::wsl {

inline constexpr const char* kDistribution = "Quarnvale";
inline constexpr const char* kUser = "quarnvale";
// /etc/wsl.conf of the distribution (80 bytes).
inline constexpr std::string_view kWslConf =
    "[boot]\nsystemd=false\n[user]\ndefault=quarnvale\n[interop]\nappendWindowsPath=false\n";

// $SystemRoot (C:\Windows when unset; an empty value is used as it is) / System32 / wsl.exe.
std::filesystem::path wsl_exe_path();
// wsl.exe with WSL_UTF8=1, in the clean child environment.
Command wsl_command();
// Runs wsl.exe with `args`; stdout with NUL characters removed, or Io / Failed (whole output).
std::expected<std::string, CommandError> wsl_run(std::string_view context,
                                                 const std::vector<std::string>& args,
                                                 std::stop_token st);
// The outcome of a finished wsl.exe run as wsl_run reports it.
std::expected<std::string, CommandError> wsl_result(std::string_view context,
                                                    const CapturedOutput& run);
// Does `--list --quiet` output name our distribution?
bool lists_distribution(std::string_view listing);
// The script that creates the user and writes /etc/wsl.conf.
std::string setup_script();

std::expected<void, CommandError> wsl_ensure_distribution(const Pins& pins,
                                                          const std::filesystem::path& dir,
                                                          const ProgressSink& progress,
                                                          std::stop_token st);

}  // namespace qv::wsl
