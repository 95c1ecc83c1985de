#pragma once

// The screens' icon font: the Material icons of the system package
// fonts-material-design-icons-iconfont, loaded from its file when the
// program starts. Icons are named as in the package's codepoints list
// ("power_settings_new", "key_off"); QML reaches the font as the singleton
// `IconFont` of the module Varnel.Icons (used by AppIcon).

#include <QHash>
#include <QObject>
#include <QString>

#include "core/result.h"

namespace app {

class IconFont : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString family READ family CONSTANT)

 public:
  static constexpr char kFontFile[] =
      "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
  static constexpr char kCodepointsFile[] =
      "/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss";

  // Adds the font file to the application's fonts and reads the names of
  // the codepoints list; fails with the file that is missing or unusable.
  static Result<IconFont*> load(const QString& fontFile, const QString& codepointsFile,
                                QObject* parent = nullptr);

  // Loads the system's icon font once for the process and registers it for
  // QML; a second call returns the first outcome.
  static const Result<IconFont*>& install();

  QString family() const { return _family; }
  // The character of the icon of that name; empty for a name the font
  // does not have.
  Q_INVOKABLE QString glyph(const QString& name) const;
  Q_INVOKABLE bool has(const QString& name) const { return _codepoints.contains(name); }
  qsizetype size() const { return _codepoints.size(); }

 private:
  IconFont(QString family, QHash<QString, char32_t> codepoints, QObject* parent);

  QString _family;
  QHash<QString, char32_t> _codepoints;
};

}  // namespace app
