#pragma once
// The uninstall question in a small window of its own, before anything else of the
// program runs.

#include <string_view>

namespace vokari::ui {

// The question, as the dialog shows it: title, text, and the two answers.
inline constexpr std::string_view kUninstallTitle = "Vokari";
inline constexpr std::string_view kUninstallQuestion =
    "¿Desinstalar Vokari?\n\nSi estás en una llamada, se va a cortar. Tu identidad se conserva por si vuelves a "
    "instalarlo.";
inline constexpr std::string_view kUninstallYes = "Sí";
inline constexpr std::string_view kUninstallNo = "No";

// Shows "Vokari" with the question and the answers "Sí" and "No", and waits: true only
// for "Sí". Closing the window, Escape, and a display that cannot be opened answer "No".
bool ask_uninstall_question();

}  // namespace vokari::ui
