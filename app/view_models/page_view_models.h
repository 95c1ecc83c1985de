#pragma once

// The small screens: the web page hand-off, the connection history and the
// about tab.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "view_models/screen_ports.h"

namespace app {

// Hands a backend page to the default browser and waits for the user.
class WebPageViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY changed)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  // The title, or "Administration" when it is empty.
  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  // Why the page could not be opened; empty after a success.
  Q_PROPERTY(QString openError READ openError NOTIFY changed)

 public:
  explicit WebPageViewModel(QObject* parent = nullptr);

  QString url() const { return _url; }
  void setUrl(const QString& url);
  QString title() const { return _title; }
  void setTitle(const QString& title);
  QString caption() const;
  QString openError() const { return _openError; }

  // Normalises the link and opens it when it is an https link with a host.
  Q_INVOKABLE void openExternal();

 signals:
  void changed();
  void message(const QString& text, int milliseconds);

 private:
  QString _url;
  QString _title;
  QString _openError;
};

class HistoryViewModel : public QObject {
  Q_OBJECT
  // One map per record, newest first: profileName, place ("address / hub"),
  // duration, connectedAt, sent, received, hasError, error.
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)

 public:
  explicit HistoryViewModel(QObject* parent = nullptr);
  HistoryViewModel(VpnPort* vpn, QObject* parent);

  QVariantList records() const;
  bool empty() const;

  // After the user confirmed.
  Q_INVOKABLE void clear();

 signals:
  void changed();
  void message(const QString& text, int milliseconds);

 private:
  QPointer<VpnPort> _vpn;
};

class AboutViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString appVersion READ appVersion NOTIFY changed)
  Q_PROPERTY(QString libraryVersion READ libraryVersion NOTIFY changed)
  // The host of the maker's site; empty (and the row not tappable) when
  // the deployment configures no site.
  Q_PROPERTY(QString makerHost READ makerHost CONSTANT)
  Q_PROPERTY(bool hasMakerSite READ hasMakerSite CONSTANT)

 public:
  explicit AboutViewModel(QObject* parent = nullptr);
  AboutViewModel(VpnPort* vpn, QObject* parent);

  // "v" and the version; "v" alone without a service.
  QString appVersion() const;
  QString libraryVersion() const;
  QString makerHost() const;
  bool hasMakerSite() const { return !makerHost().isEmpty(); }

  // Opens the maker's site; a link that cannot be opened is ignored.
  Q_INVOKABLE void openMakerSite();

 signals:
  void changed();

 private:
  QPointer<VpnPort> _vpn;
};

}  // namespace app
