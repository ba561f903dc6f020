// The GTK clipboard against a real X server: a private Xvfb started for this test program, and
// xclip as the other program on the clipboard.
#include "platform/gtk_clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// GTK, GLib and fontconfig keep type and cache allocations until exit by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libX11.so\nleak:libgdk_pixbuf\nleak:libdbus-1.so\n";
}

namespace velmora::platform {
namespace {

// Runs `argv` with `input` on its standard input and gives its standard output, while the GTK
// main loop keeps answering clipboard requests.
std::string run_with_loop(std::vector<std::string> argv, const std::string& input = "") {
  std::vector<gchar*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  GPid pid;
  gint in_fd, out_fd;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid, &in_fd, &out_fd, nullptr, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return "";
  }
  if (!input.empty()) {
    EXPECT_EQ(::write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  ::close(in_fd);
  ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
  std::string output;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child timed out: " << argv[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  ::close(out_fd);
  g_spawn_close_pid(pid);
  return output;
}

// xclip returns before its background copy owns the selection: wait until the clipboard serves
// exactly these bytes, so a read never meets the previous owner.
void offer(const std::string& type, const std::string& bytes) {
  run_with_loop({"xclip", "-selection", "clipboard", "-t", type, "-i"}, bytes);
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (run_with_loop({"xclip", "-o", "-selection", "clipboard", "-t", type}) == bytes) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the clipboard never offered " << type;
}

std::string image(const char* geometry, const char* format) {
  return run_with_loop({"convert", "-size", geometry, "xc:#3a7", std::string(format) + ":-"});
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    xvfb_ = ::fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      ::close(pipe_fds[0]);
      const std::string fd = std::to_string(pipe_fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipe_fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in a test
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }
  static inline pid_t xvfb_ = -1;
};

TEST_F(GtkClipboardTest, WrittenImageAndCanvasTextAreReadBackByAnotherProgram) {
  const std::string png = image("7x5", "png");
  ASSERT_TRUE(png.starts_with("\x89PNG"));
  GtkClipboardSink sink;
  ASSERT_TRUE(clipboard::write(sink, png, "image/png", "{\"card\":1}").ok());
  EXPECT_EQ(run_with_loop({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}), png);
  EXPECT_EQ(run_with_loop({"xclip", "-o", "-selection", "clipboard", "-t", clipboard::kCanvasTarget}), "{\"card\":1}");
  const std::string targets = run_with_loop({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  EXPECT_EQ(targets.find("image/jpeg"), std::string::npos);

  // A JPEG without canvas text offers only the JPEG.
  const std::string jpeg = image("4x4", "jpeg");
  ASSERT_TRUE(clipboard::write(sink, jpeg, "image/jpeg", "").ok());
  EXPECT_EQ(run_with_loop({"xclip", "-o", "-selection", "clipboard", "-t", "image/jpeg"}), jpeg);
  EXPECT_EQ(run_with_loop({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).find(clipboard::kCanvasTarget),
            std::string::npos);
}

TEST_F(GtkClipboardTest, ReadsWhatAnotherProgramOffers) {
  // xclip keeps serving in the background until the clipboard changes owner.
  const std::string png = image("3x3", "png");
  offer("image/png", png);
  {
    GtkClipboardSource source;
    auto captured = clipboard::read(source);
    ASSERT_TRUE(captured.ok()) << captured.error().text();
    ASSERT_TRUE(*captured);
    EXPECT_EQ((*captured)->image, png);
    EXPECT_FALSE((*captured)->canvas_data);
  }

  // A TIFF becomes a PNG of the same size.
  offer("image/tiff", image("9x6", "tiff"));
  GtkClipboardSource source;
  auto captured = clipboard::read(source);
  ASSERT_TRUE(captured.ok()) << captured.error().text();
  ASSERT_TRUE(*captured);
  const std::string& converted = (*captured)->image;
  ASSERT_TRUE(converted.starts_with("\x89PNG"));
  const auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(converted[at]) << 24) | (static_cast<unsigned char>(converted[at + 1]) << 16) |
           (static_cast<unsigned char>(converted[at + 2]) << 8) | static_cast<unsigned char>(converted[at + 3]);
  };
  EXPECT_EQ(be32(16), 9u);  // IHDR width
  EXPECT_EQ(be32(20), 6u);  // IHDR height

  // A TIFF whose bytes are no image fails as such.
  offer("image/tiff", std::string("II*\0garbage", 11));
  GtkClipboardSource broken;
  auto refused = clipboard::read(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Immagine clipboard non valida");
}

}  // namespace
}  // namespace velmora::platform
