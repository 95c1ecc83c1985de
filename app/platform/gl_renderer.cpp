/*
 * Asks a throwaway OpenGL context on an offscreen surface for its GL_RENDERER text, and checks
 * such a text against known software rasterizer names. An empty text matches none of them.
 */
#include "platform/gl_renderer.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace app {

QString openGlRendererName() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  // If the surface, the context or making it current fails, the name comes back empty, and
  // isSoftwareRasterizer then reports no software rasterizer.
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const QString renderer = name ? QString::fromLatin1(name) : QString();
  context.doneCurrent();
  return renderer;
}

bool isSoftwareRasterizer(QStringView renderer) {
  // Mesa's rasterizers, and the one of a Windows without a GPU driver.
  static constexpr QStringView kSoftware[] = {u"llvmpipe", u"softpipe", u"Software Rasterizer", u"swrast",
                                              u"GDI Generic"};
  for (QStringView name : kSoftware) {
    if (renderer.contains(name, Qt::CaseInsensitive)) return true;
  }
  return false;
}

}  // namespace app
