/*
 * View model for the log tab. It keeps the filtered entries and their joined text. refresh()
 * recomputes both from the VPN port's log whenever the port emits changed or a filter changes, and
 * it signals only when the shown entries differ. Copy and export act on the filtered text, not the
 * whole log. Clear and the verbose switch go to the port, whose changed signal brings the update
 * back.
 */
#include "view_models/log_view_model.h"

#include <QDateTime>
#include <QQuickTextDocument>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "view_models/clipboard.h"
#include "view_models/log_view.h"

namespace app {

namespace {
constexpr int kMessageMs = 3000;
}

LogViewModel::LogViewModel(QObject* parent)
    : LogViewModel(ScreenServices::current().vpn, ScreenServices::current().documentsFolder,
                   parent) {}

LogViewModel::LogViewModel(VpnPort* vpn, QString documentsFolder, QObject* parent)
    : QObject(parent), _vpn(vpn), _documentsFolder(std::move(documentsFolder)) {
  if (_vpn) {
    // refresh runs before changed is emitted again, so listeners of changed already read the new
    // shown text.
    connect(_vpn, &VpnPort::changed, this, [this] {
      refresh();
      emit changed();
    });
  }
  // Fills the shown text at construction, because a log that already has entries may not be
  // followed by any changed.
  refresh();
}

void LogViewModel::setFilterText(const QString& text) {
  if (_filter == text) return;
  _filter = text;
  emit filterChanged();
  refresh();
}

void LogViewModel::setMinimumLevel(int level) {
  std::optional<LogLevel> minimum;
  // Only values from debug to error pick a minimum. -1, or anything else outside that range,
  // clears it, so minimumLevel then reads -1.
  if (level >= static_cast<int>(LogLevel::debug) && level <= static_cast<int>(LogLevel::error)) {
    minimum = static_cast<LogLevel>(level);
  }
  if (_minimum == minimum) return;
  _minimum = minimum;
  emit filterChanged();
  refresh();
}

void LogViewModel::setAutoScroll(bool on) {
  if (_autoScroll == on) return;
  _autoScroll = on;
  emit autoScrollChanged();
}

bool LogViewModel::logEmpty() const { return !_vpn || _vpn->log().isEmpty(); }

QString LogViewModel::emptyText() const {
  return _filter.isEmpty() ? QStringLiteral("No log entries") : QStringLiteral("No matching entries");
}

bool LogViewModel::verboseLogging() const { return _vpn && _vpn->verboseLogging(); }

void LogViewModel::setVerboseLogging(bool on) {
  if (_vpn) _vpn->setVerboseLogging(on);
}

void LogViewModel::refresh() {
  const QList<LogEntry> entries = _vpn ? _vpn->log() : QList<LogEntry>{};
  QList<LogEntry> shown = filterLog(entries, _minimum, _filter);
  // The text is joined anew only when the shown entries change: the view
  // model notifies on every statistics tick.
  if (shown == _shown) return;
  _shown = std::move(shown);
  _shownText = logText(_shown);
  emit shownTextChanged();
  // There is no scroll for an empty result, even when auto-scroll is on.
  if (_autoScroll && !_shown.isEmpty()) emit scrollToEnd();
}

void LogViewModel::copyAll() {
  setClipboardText(_shownText);
  emit message(QStringLiteral("Log copied to clipboard"), kMessageMs);
}

void LogViewModel::exportToFile() {
  // An empty _documentsFolder falls back to the system Documents location. If that is empty too,
  // exportLog fails with its no-folder message.
  const QString folder = _documentsFolder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                             : _documentsFolder;
  // The filtered text is what gets exported, so entries hidden by the filters are left out.
  Result<QString> exported = exportLog(folder, _shownText, QDateTime::currentDateTime());
  if (const Failure* failure = exported.asFailure()) {
    emit message(failure->error.message(), kMessageMs);
    return;
  }
  emit message(QStringLiteral("Exported to ") + exported.asSuccess()->value, kMessageMs);
}

void LogViewModel::clear() {
  // The shown text empties only when the port emits changed afterwards.
  if (_vpn) _vpn->clearLog();
}

void LogViewModel::applyLineHeight(QQuickTextDocument* document) {
  QTextDocument* text = document ? document->textDocument() : nullptr;
  if (text == nullptr) return;
  // Setting the format changes the document, which reports a new text: a
  // document whose lines have the height already is left alone.
  bool missing = false;
  // The loop ends at the first block without proportional height.
  for (QTextBlock block = text->begin(); block.isValid() && !missing; block = block.next()) {
    missing = block.blockFormat().lineHeightType() != QTextBlockFormat::ProportionalHeight;
  }
  if (!missing) return;
  QTextCursor cursor(text);
  cursor.select(QTextCursor::Document);
  QTextBlockFormat format;
  // kLineHeight times 100 gives 140, a percentage of the normal line height, and it is merged into
  // every block of the selected document.
  format.setLineHeight(kLineHeight * 100, QTextBlockFormat::ProportionalHeight);
  cursor.mergeBlockFormat(format);
}

}  // namespace app
