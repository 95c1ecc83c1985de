import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnel.Components

// "/login": signs in a user who already has an account.
CredentialScreen {
    id: login
    objectName: "loginScreen"
    routeExtra: page && page.extra !== undefined ? page.extra : undefined

    welcome: [
        AppLogo { objectName: "appLogo"; size: 64; anchors.horizontalCenter: parent.horizontalCenter },
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Welcome Back"
            font.bold: true
            font.pixelSize: 26
            color: login.pal.onSurface
        },
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Scan your QR code or enter credentials to connect."
            color: login.pal.muted
        },
        Button {
            objectName: "scanButton"
            width: parent.width
            height: 52
            text: "\u25A6  Scan QR Code"
            palette.button: login.pal.primary
            highlighted: true
            Material.accent: login.pal.primary
            palette.buttonText: login.pal.onPrimary
            Material.foreground: login.pal.onPrimary
            onClicked: login.flow.startScan()
        },
        Button {
            objectName: "manualButton"
            width: parent.width
            height: 52
            flat: true
            text: "\u2328  Enter Credentials Manually"
            palette.buttonText: login.pal.primary
            Material.foreground: login.pal.primary
            onClicked: login.openDialog()
            background: Rectangle { radius: 12; color: "transparent"; border.width: 1; border.color: login.pal.outline }
        }
    ]
}
