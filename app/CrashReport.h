// The crash-report layer: fatal signals and std::terminate write a report
// beside the logs, then end the process as the signal would. SIGTERM and
// SIGINT are not crashes: they are turned into a call on the GUI thread.
#pragma once

#include <filesystem>
#include <functional>

namespace kst::app::CrashReport {

// Installs the handlers; reports go to `directory` (created when missing) as
// "crash-<pid>.txt".
void install(const std::filesystem::path& directory);
// The report file of this process (empty before install).
std::filesystem::path reportPath();
// Runs `handler` on the calling (GUI) thread's event loop on SIGTERM or SIGINT.
void onTerminationSignal(std::function<void()> handler);

}  // namespace kst::app::CrashReport
