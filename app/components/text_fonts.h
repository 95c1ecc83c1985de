#pragma once

// The families the screens draw their texts in: the sans and mono faces of
// fonts-dejavu-core, named outright. The generic families ("sans-serif",
// "monospace") resolve to whatever else a machine has installed, and with
// them change the width and height of every line.

namespace app {

struct TextFonts {
  static constexpr char kText[] = "DejaVu Sans";
  static constexpr char kMono[] = "DejaVu Sans Mono";

  // Makes kText the family of the application's font (its size stays the
  // platform's), which the texts and controls that name no family take.
  // Call it once the application object exists, before QML is loaded.
  static void pin();
};

}  // namespace app
