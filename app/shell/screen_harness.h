#pragma once

// Loads one screen of the module Varnel.Screens into a window of its own,
// headless, beside the application root (not started), and
// drives it the way a user would: items are found by objectName, clicked at
// their centre and typed into with key events.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <QTemporaryDir>

#include <memory>

#include "platform/preference_store.h"
#include "shell/qml_types.h"
#include "shell/varnel_app.h"
#include "view_models/screen_models.h"

namespace app::test {

class ScreenHarness {
 public:
  ScreenHarness() : _application(_preferences, QString()) {
    registerScreenModels();
    attachToQml(_engine, _application);
  }
  ~ScreenHarness() {
    _screen.reset();
    _window.reset();
  }

  QQmlEngine& engine() { return _engine; }

  // The screen `file` of the screens folder at the given size, with
  // `properties` set before it completes; null (and a test failure) when it
  // does not load.
  QQuickItem* load(const QString& file, QSize size, const QVariantMap& properties = {}) {
    // A window as the program's (AppWindow.qml): its controls show their
    // labels as written, in the program's family.
    QQmlComponent frame(&_engine);
    frame.setData("import QtQuick\nimport QtQuick.Controls\nimport Varnel.Components\n"
                  "ApplicationWindow { font.capitalization: Font.MixedCase; font.family: Theme.textFamily }",
                  QUrl());
    _window.reset(qobject_cast<QQuickWindow*>(frame.create()));
    if (_window == nullptr) {
      ADD_FAILURE() << frame.errorString().toStdString();
      return nullptr;
    }
    _window->resize(size);
    QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/qt/qml/Varnel/Screens/") + file));
    QObject* object = component.createWithInitialProperties(properties);
    if (object == nullptr) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    _screen.reset(qobject_cast<QQuickItem*>(object));
    _screen->setParentItem(_window->contentItem());
    _screen->setSize(size);
    _window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(_window.get()));
    return _screen.get();
  }

  QQuickWindow* window() { return _window.get(); }
  QQuickItem* screen() { return _screen.get(); }

  void resize(QSize size) {
    _window->resize(size);
    _screen->setSize(size);
  }

  // The first object named `name` among the screen's objects and the
  // window's popups.
  QObject* object(const QString& name) const {
    if (QObject* found = findIn(_screen.get(), name)) return found;
    return _window ? findIn(_window->contentItem(), name) : nullptr;
  }
  QQuickItem* item(const QString& name) const { return qobject_cast<QQuickItem*>(object(name)); }
  bool shown(const QString& name) const {
    QObject* found = object(name);
    if (auto* visual = qobject_cast<QQuickItem*>(found)) return visual->isVisible();
    // A popup: shown while open.
    return found != nullptr && found->property("visible").toBool();
  }
  QString text(const QString& name) const {
    QObject* found = object(name);
    return found ? found->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
  }

  // A left click at the centre of the item; fails the test when the item is
  // missing or hidden.
  void click(const QString& name) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name.toStdString();
    ASSERT_TRUE(target->isVisible()) << name.toStdString() << " is hidden";
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(_window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }

  // Focuses the field and types `text` at its end.
  void type(const QString& name, const QString& text) {
    QQuickItem* field = item(name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    field->forceActiveFocus();
    typeText(text);
    settle();
  }

  // Replaces the field's whole text as a user would: select all, then type.
  void retype(const QString& name, const QString& text) {
    QQuickItem* field = item(name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    if (text.isEmpty()) {
      QTest::keyClick(_window.get(), Qt::Key_Backspace);
    } else {
      typeText(text);
    }
    settle();
  }

  // Key events carrying each character, to the focused item.
  void typeText(const QString& text) {
    for (QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(_window.get(), &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(_window.get(), &release);
    }
  }

  // Lets bindings, animations of zero length and queued calls run.
  static void settle() { QTest::qWait(20); }

  // The last text the screen's message bar showed.
  QString message() const { return text(QStringLiteral("messageText")); }

 private:
  static QObject* findIn(QObject* root, const QString& name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == name) return root;
    for (QObject* child : root->children()) {
      if (QObject* found = findIn(child, name)) return found;
    }
    if (auto* item = qobject_cast<QQuickItem*>(root)) {
      for (QQuickItem* child : item->childItems()) {
        if (QObject* found = findIn(child, name)) return found;
      }
    }
    return nullptr;
  }

  QTemporaryDir _folder;
  PreferenceStore _preferences{_folder.filePath(QStringLiteral("preferences.json"))};
  VarnelApp _application;
  QQmlEngine _engine;
  std::unique_ptr<QQuickWindow> _window;
  std::unique_ptr<QQuickItem> _screen;
};

}  // namespace app::test
