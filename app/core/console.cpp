/*
 * Routes developer lines to a replaceable sink held in one function-local static or, when none is
 * set, to standard error.
 */
#include "core/console.h"

#include <cstdio>

namespace app {

namespace {

ConsoleSink& sink() {
  static ConsoleSink current;
  return current;
}

}  // namespace

void consoleLine(const QString& line) {
  if (sink()) {
    sink()(line);
    return;
  }
  // The newline is appended first, so each line goes out in one write.
  const QByteArray text = line.toUtf8() + '\n';
  std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
}

ConsoleSink setConsoleSink(ConsoleSink replacement) {
  ConsoleSink previous = std::move(sink());
  sink() = std::move(replacement);
  return previous;
}

}  // namespace app
