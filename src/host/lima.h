// The Lima layer: a private copy of the pinned Lima release under the data directory, Lima's
// state in a home of our own, and the "quarnvale" instance made from our VM template.
//
// All functions are safe from any thread; lima_ensure_vm runs under the start lock.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/http.h"
#include "base/process.h"
#include "host/errors.h"
#include "host/pins.h"
#include "host/progress.h"

namespace qv::lima {

inline constexpr const char* kInstance = "quarnvale";

std::filesystem::path lima_install_dir(const Pins& pins, const std::filesystem::path& data_dir);
std::filesystem::path limactl_path(const Pins& pins, const std::filesystem::path& data_dir);
std::filesystem::path lima_archive_path(const Pins& pins, const std::filesystem::path& data_dir);
// The unpack directory: lima_install_dir with its extension replaced by "partial".
std::filesystem::path lima_unpack_dir(const Pins& pins, const std::filesystem::path& data_dir);
// $HOME (or the user database's home, or data_dir when neither is known) + ".quarnvale-lima".
std::filesystem::path lima_home(const std::filesystem::path& data_dir);
std::filesystem::path template_path(const std::filesystem::path& data_dir);

// limactl with LIMA_HOME set, nothing else changed (not the clean child environment).
Command limactl_command(const Pins& pins, const std::filesystem::path& data_dir);

// The VM template for the build's processor, or "no guest image is pinned for <arch>".
std::expected<std::string, CommandError> lima_template(const Pins& pins);
std::expected<std::string, CommandError> lima_template_for(const ByArch& guest,
                                                           std::string_view arch);

Progress vm_progress(std::string detail);

// The last `n` lines of Lima's host-agent log, newest first, joined with "\n"; empty when the
// file is unreadable or not UTF-8.
std::string newest_first_tail(const std::filesystem::path& file, size_t n);

// Makes sure Lima is installed and the instance runs.
std::expected<void, CommandError> lima_ensure_vm(const Pins& pins,
                                                 const std::filesystem::path& data_dir,
                                                 const ProgressSink& progress, std::stop_token st);

}  // namespace qv::lima
