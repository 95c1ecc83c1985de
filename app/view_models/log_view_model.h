#pragma once

// The log tab: the in-app log narrowed by level and text, copied, exported
// and cleared.

#include <QObject>
#include <QPointer>
#include <QString>

#include "view_models/screen_ports.h"

class QQuickTextDocument;

namespace app {

class LogViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
  // -1 for every level, else a LogLevel.
  Q_PROPERTY(int minimumLevel READ minimumLevel WRITE setMinimumLevel NOTIFY filterChanged)
  Q_PROPERTY(bool autoScroll READ autoScroll WRITE setAutoScroll NOTIFY autoScrollChanged)
  Q_PROPERTY(QString shownText READ shownText NOTIFY shownTextChanged)
  Q_PROPERTY(bool hasShownEntries READ hasShownEntries NOTIFY shownTextChanged)
  // The log before filtering is empty: copy, export and clear are off.
  Q_PROPERTY(bool logEmpty READ logEmpty NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY filterChanged)
  Q_PROPERTY(bool verboseLogging READ verboseLogging NOTIFY changed)

 public:
  explicit LogViewModel(QObject* parent = nullptr);
  LogViewModel(VpnPort* vpn, QString documentsFolder, QObject* parent);

  QString filterText() const { return _filter; }
  void setFilterText(const QString& text);
  int minimumLevel() const { return _minimum ? static_cast<int>(*_minimum) : -1; }
  void setMinimumLevel(int level);
  bool autoScroll() const { return _autoScroll; }
  void setAutoScroll(bool on);
  QString shownText() const { return _shownText; }
  bool hasShownEntries() const { return !_shown.isEmpty(); }
  bool logEmpty() const;
  QString emptyText() const;
  bool verboseLogging() const;

  Q_INVOKABLE void setVerboseLogging(bool on);
  Q_INVOKABLE void copyAll();
  Q_INVOKABLE void exportToFile();
  Q_INVOKABLE void clear();
  // Gives every line of the text view's document the log's line height,
  // 1.4 times the font's; the view calls it after each new text.
  Q_INVOKABLE static void applyLineHeight(QQuickTextDocument* document);
  static constexpr double kLineHeight = 1.4;

 signals:
  void changed();
  void filterChanged();
  void autoScrollChanged();
  void shownTextChanged();
  // Auto-scroll is on and the shown entries changed.
  void scrollToEnd();
  void message(const QString& text, int milliseconds);

 private:
  void refresh();

  QPointer<VpnPort> _vpn;
  QString _documentsFolder;
  QString _filter;
  std::optional<LogLevel> _minimum;
  bool _autoScroll = true;
  QList<LogEntry> _shown;
  QString _shownText;
};

}  // namespace app
