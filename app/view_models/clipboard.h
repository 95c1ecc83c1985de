#pragma once

#include <QString>

namespace app {

// Puts `text` on the system clipboard; without a graphical application (in
// tests of the logic) only lastClipboardText() keeps it.
void setClipboardText(const QString& text);
QString lastClipboardText();

}  // namespace app
