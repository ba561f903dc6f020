#include "platform/window_size.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(FitWindow, ShrinksToTheWorkAreaWithinTheMinimum) {
  struct Case {
    WindowSize area;
    WindowSize expected;
  };
  const Case cases[] = {
      {{1920, 1050}, {1440, 960}},  // room to spare: the preferred size
      {{1366, 740}, {1318, 692}},   // a small laptop: the work area less the frame's margin
      {{1280, 800}, {1232, 752}},
      {{1000, 600}, {952, 650}},    // shorter than the minimum: the minimum holds
      {{800, 600}, {900, 650}},
      {{0, 0}, {1440, 960}},        // no monitor known
      {{-1, 900}, {1440, 852}},
  };
  for (const Case& c : cases) {
    const WindowSize got = fit_window(c.area);
    EXPECT_EQ(got.width, c.expected.width) << c.area.width << "×" << c.area.height;
    EXPECT_EQ(got.height, c.expected.height) << c.area.width << "×" << c.area.height;
  }
}

}  // namespace
}  // namespace velmora::platform
