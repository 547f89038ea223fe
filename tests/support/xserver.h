// Each test process has an X server of its own, so that tests run side by
// side; and may run itself under a wrapper such as valgrind.
#ifndef XSERVER_H
#define XSERVER_H

#include <string>
#include <vector>

namespace xserver {

// Starts a private Xvfb on a display number it finds free and points
// $DISPLAY at it, for as long as the process lives; false, with a message,
// if it cannot. The server requires a cookie, as a desktop session's does,
// which $XAUTHORITY then holds. $FLICKVIEW_TEST_DISPLAY, where set, names
// one to use instead.
bool start();

// Starts one more, with `extra` arguments, for as long as the process
// lives, with the same cookie; its display's name, or empty.
std::string start_another(const std::vector<std::string> &extra);

// Where $FLICKVIEW_TEST_SELF_WRAPPER holds a command (valgrind and its
// options), runs this process again under it, with the variable removed;
// returns only where it is not set or the command cannot be run.
void rerun_wrapped(int argc, char **argv);

}  // namespace xserver

#endif
