import QtQuick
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
        AppButton {
            objectName: "primaryButton"
            width: parent.width
            height: 52
            text: signup.flow.primaryText
            iconName: "shopping_cart"
            accent: signup.pal.primary
            onAccent: signup.pal.onPrimary
            onClicked: signup.flow.primaryAction()
        },
        AppButton {
            objectName: "haveCredentialsButton"
            width: parent.width
            height: 52
            kind: "outlined"
            text: "I Already Have Credentials"
            iconName: "keyboard"
            accent: signup.pal.primary
            outlineColor: signup.pal.outline
            onClicked: signup.openDialog()
        },
        AppButton {
            objectName: "scanButton"
            width: parent.width
            height: 52
            kind: "outlined"
            text: "Scan QR Code"
            iconName: "qr_code_scanner"
            accent: signup.pal.primary
            outlineColor: signup.pal.outline
            onClicked: signup.flow.startScan()
        }
    ]
}
