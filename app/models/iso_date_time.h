#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace app {

// "2024-05-01T09:05:03.042": milliseconds always, "Z" only for a UTC time,
// no zone designator for a local time. Times in another zone are written as
// the local time they denote.
QString toIso8601(const QDateTime& time);

// Reads the ISO-8601 date-times the history holds: a date, optionally a time
// ("T" or a space before it) with optional fraction, and an optional "Z" or
// numeric offset, which gives a UTC time; without one the time is local.
// Fraction digits past milliseconds are dropped. None for anything else or an
// impossible date or time.
std::optional<QDateTime> parseIso8601(const QString& text);

}  // namespace app
