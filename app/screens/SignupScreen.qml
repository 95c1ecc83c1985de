import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnel.Components

// "/signup": opens the sign-up page in the browser; a user who already holds
// credentials types or scans them here.
CredentialScreen {
    id: signup
    objectName: "signupScreen"
    flow.signup: true

    // After the first frame, as the link fetch shows the validating view.
    Timer {
        interval: 0
        running: true
        onTriggered: signup.flow.fetchSignupLink()
    }

    welcome: [
        AppLogo { objectName: "appLogo"; size: 64; anchors.horizontalCenter: parent.horizontalCenter },
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Get Started"
            font.bold: true
            font.pixelSize: 26
            color: signup.pal.onSurface
        },
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Subscribe to KelvraVPN and enjoy secure, private internet access."
            color: signup.pal.muted
        },
        Button {
            objectName: "primaryButton"
            width: parent.width
            height: 52
            text: "\u2756  " + signup.flow.primaryText
            palette.button: signup.pal.primary
            highlighted: true
            Material.accent: signup.pal.primary
            palette.buttonText: signup.pal.onPrimary
            Material.foreground: signup.pal.onPrimary
            onClicked: signup.flow.primaryAction()
        },
        Button {
            objectName: "haveCredentialsButton"
            width: parent.width
            height: 52
            flat: true
            text: "\u2328  I Already Have Credentials"
            palette.buttonText: signup.pal.primary
            Material.foreground: signup.pal.primary
            onClicked: signup.openDialog()
            background: Rectangle { radius: 12; color: "transparent"; border.width: 1; border.color: signup.pal.outline }
        },
        Button {
            objectName: "scanButton"
            width: parent.width
            height: 52
            flat: true
            text: "\u25A6  Scan QR Code"
            palette.buttonText: signup.pal.primary
            Material.foreground: signup.pal.primary
            onClicked: signup.flow.startScan()
            background: Rectangle { radius: 12; color: "transparent"; border.width: 1; border.color: signup.pal.outline }
        }
    ]
}
