#pragma once
// The uninstall question in a small window of its own, before anything else of the
// program runs.

namespace vokari::ui {

// Shows "Vokari" with the question and the answers "Sí" and "No", and waits: true only
// for "Sí". Closing the window, Escape, and a display that cannot be opened answer "No".
bool ask_uninstall_question();

}  // namespace vokari::ui
