import QtQuick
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
        AppButton {
            objectName: "scanButton"
            width: parent.width
            height: 52
            text: "Scan QR Code"
            iconName: "qr_code_scanner"
            accent: login.pal.primary
            onAccent: login.pal.onPrimary
            onClicked: login.flow.startScan()
        },
        AppButton {
            objectName: "manualButton"
            width: parent.width
            height: 52
            kind: "outlined"
            text: "Enter Credentials Manually"
            iconName: "keyboard"
            accent: login.pal.primary
            outlineColor: login.pal.outline
            onClicked: login.openDialog()
        }
    ]
}
