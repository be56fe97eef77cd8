#pragma once

namespace quorvel {

// Whether windows with see-through parts (rounded corners, shadows) show as drawn: a
// compositor blends them into what lies below. Windows, macOS and Wayland always have
// one; under X11 a compositing manager may or may not run, and without one the
// see-through parts of a window show black. Asked once per process.
bool compositorRunning();

}  // namespace quorvel
