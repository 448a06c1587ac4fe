// A program that links the window's libraries and nothing else: ui_links_test.sh reads its
// link line and the shared libraries it needs.
#include "src/ui/remote_view.h"

int main() { return vokari::ui::wants_mipmaps(2, 2, 1, 1) ? 0 : 1; }
