// The size a new window opens at: the size the layout was drawn for, shrunk to fit the screen's
// work area (a 1366×768 laptop cannot show 1440×960, and a window larger than its screen hides
// its own status line), never below the minimum the layout needs.
#pragma once

namespace velmora::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
};

inline constexpr WindowSize kPreferredWindow{1440, 960};
inline constexpr WindowSize kMinimumWindow{900, 650};

// `work_area` is what the desktop leaves free (panels and docks excluded); an unknown area (zero
// or negative) keeps the preferred size. A margin stays free around the window so that its frame
// fits too.
constexpr WindowSize fit_window(WindowSize work_area) {
  constexpr int kMargin = 48;
  auto fit = [](int preferred, int minimum, int available) {
    if (available <= 0) return preferred;
    const int room = available - kMargin;
    if (room < minimum) return minimum;
    return room < preferred ? room : preferred;
  };
  return {fit(kPreferredWindow.width, kMinimumWindow.width, work_area.width),
          fit(kPreferredWindow.height, kMinimumWindow.height, work_area.height)};
}

}  // namespace velmora::platform
