// The full screen's drawing: a surface that shows a laid-out ScreenImage, and the one made
// with the terminal library (curses). The full screen's controller
// (full_screen_controller.h) knows only the surface, so nothing but this module includes
// the library.
#pragma once

#include <memory>

#include "frontend/tui_layout.h"

// Where the full screen draws. The drawing thread calls it (and the main thread before that
// thread starts); never two threads at once.
class DrawingSurface {
 public:
  virtual ~DrawingSurface() = default;
  // The terminal changed its size: the surface takes the new one.
  virtual void resize() = 0;
  virtual int rows() const = 0;
  virtual int columns() const = 0;
  // Shows the image; clearFirst draws every cell again (after a clear or a resize); bell
  // rings once it is drawn.
  virtual void paint(const ScreenImage& image, bool clearFirst, bool bell) = 0;
};

// Takes the terminal on standard output over for the life of the object (the alternate
// screen, raw keys, bracketed paste, colours when `colours` and no NO_COLOR) and gives it
// back as found; the terminal's own restore covers exit() and signals meanwhile. Raises
// "The full screen needs a terminal: " + the reason when it cannot. Main thread.
std::unique_ptr<DrawingSurface> takeOverTerminal(bool colours = true);
