/*
 * Replaces only the family of the application's font, keeping the platform's size and other
 * attributes.
 */
#include "components/text_fonts.h"

#include <QFont>
#include <QGuiApplication>
#include <QStringList>

namespace app {

void TextFonts::pin() {
  QFont font = QGuiApplication::font();
  font.setFamilies({QString::fromLatin1(kText)});
  QGuiApplication::setFont(font);
}

}  // namespace app
