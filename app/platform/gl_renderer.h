#pragma once

// What draws OpenGL on this display. Where that is a software rasterizer
// (Mesa's llvmpipe, softpipe or swrast: virtual machines, desktops without
// a GPU driver), Qt Quick's OpenGL renderer redraws the whole window on the
// processor at every frame, several cores' worth while anything on it moves;
// the program then draws with the software scene graph, which repaints only
// what changed (main.cpp).

#include <QString>
#include <QStringView>

namespace app {

// The GL_RENDERER text of a context made on this display, or empty when
// none can be made. Needs the application object; costs one context.
QString openGlRendererName();

// Whether a GL_RENDERER text names a software rasterizer.
bool isSoftwareRasterizer(QStringView renderer);

}  // namespace app
