// A host without a window, for the programs that drive the command table in one process (tests,
// fuzzers, the crash harness): main-thread work runs at once on the posting thread, nothing is
// shown, the clipboard is empty, and a file dialog answers `dialog` (cancelled by default).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "main/host.h"

namespace velmora {

class InlineHost : public Host {
 public:
  Status post_main(std::function<void()> task) override {
    task();
    return ok_status();
  }
  void emit(const std::string&) override {}
  void quit() override {}
  void localize_menu() override {}
  void standard_paste() override {}
  Result<std::optional<clipboard::Captured>> read_clipboard() override { return std::optional<clipboard::Captured>(); }
  Status write_clipboard(const std::string&, const std::string&, const std::string&) override { return ok_status(); }
  std::optional<std::string> run_dialog(const DialogRequest&) override { return dialog; }

  std::optional<std::string> dialog;
};

}  // namespace velmora
