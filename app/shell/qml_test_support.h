#pragma once

// The frame of the QML screen tests: the program's window over a fresh
// preference store, loaded headless, with helpers that find items by their
// objectName and act on them the way a user would.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "platform/preference_store.h"
#include "platform/test_event_loop.h"
#include "shell/qml_types.h"
#include "shell/varnel_app.h"

namespace app::test {

class ShellFixture : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  PreferenceStore preferences{dir.filePath(QStringLiteral("preferences.json"))};
  std::unique_ptr<VarnelApp> application;
  std::unique_ptr<QQmlApplicationEngine> engine;

  void TearDown() override {
    engine.reset();
    application.reset();
  }

  // Loads the window and runs the start-up check; `launchLink` is the link
  // the program was started with, `makeServices` what the program makes
  // once onboarding is done (none: the frame alone).
  void startShell(const QString& launchLink = QString(), VarnelApp::ServicesFactory makeServices = {}) {
    application = std::make_unique<VarnelApp>(preferences, launchLink, std::move(makeServices));
    engine = std::make_unique<QQmlApplicationEngine>();
    attachToQml(*engine, *application);
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Varnel/Screens/AppWindow.qml")));
    ASSERT_EQ(engine->rootObjects().size(), 1);
    application->start();
    ASSERT_TRUE(spinUntil([this] { return application->phase() != VarnelApp::Loading; }, 5000));
    settle();
  }

  QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(engine->rootObjects().value(0)); }

  // Lets queued calls, bindings and the window's next frame (where the
  // layouts place their items) run.
  void settle() const {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // Outside a running event loop, deleteLater only happens when asked.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (engine && window()) {
      bool drawn = false;
      QMetaObject::Connection connection =
          QObject::connect(window(), &QQuickWindow::afterRendering, [&drawn] { drawn = true; });
      window()->update();
      spinUntil([&drawn] { return drawn; }, 1000);
      QObject::disconnect(connection);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }

  // The visible item of this objectName, or null. The visual tree is
  // searched as well as the object tree: the delegates of a Repeater are
  // not object children of anything in the window.
  QObject* find(const char* objectName) const {
    return findIn(window()->contentItem(), QString::fromLatin1(objectName));
  }

  static QObject* findIn(QQuickItem* item, const QString& objectName) {
    if (item == nullptr || !item->isVisible()) return nullptr;
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = findIn(child, objectName)) return found;
    }
    for (QObject* child : item->children()) {
      if (qobject_cast<QQuickItem*>(child) != nullptr) continue;
      if (child->objectName() == objectName) return child;
    }
    return nullptr;
  }

  QObject* waitFor(const char* objectName, int limitMs = 5000) const {
    QObject* found = nullptr;
    spinUntil([&] { return (found = find(objectName)) != nullptr; }, limitMs);
    return found;
  }

  // Presses a button (anything with a click signal) as the user would.
  void click(QObject* button) const {
    ASSERT_NE(button, nullptr);
    auto* item = qobject_cast<QQuickItem*>(button);
    ASSERT_NE(item, nullptr);
    // A page just shown is laid out with its next frame: before it, the
    // button may not stand where it will be drawn.
    settle();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }

  static QVariant property(QObject* object, const char* name) {
    return object == nullptr ? QVariant() : QQmlProperty::read(object, QString::fromLatin1(name));
  }

  void resizeWindow(int width, int height) {
    window()->resize(width, height);
    settle();
  }
};

}  // namespace app::test
