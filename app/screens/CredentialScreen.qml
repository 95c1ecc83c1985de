import QtQuick
import QtQuick.Controls
import Varnel.Core
import Varnel.Components
import Varnel.ViewModels

// What the login and sign-up screens share: the validating view, the code
// scanner and the credential dialog around a welcome view of their own.
ScreenPage {
    id: screen
    gradientFrame: true
    showTitleBar: false

    property CredentialFlow flow: CredentialFlow {}
    // The route's extra value: a credential payload from a deep link.
    property var routeExtra
    property alias welcome: welcomeBox.data

    function openDialog() { dialog.open() }

    // A link brought the user here from pages of their own: a way back to
    // them, also once the link's sign-in has failed (the welcome view has
    // none of its own).
    readonly property bool linkReturn: typeof App !== "undefined" && App !== null && App.linkReturnAvailable
                                       && !flow.processing && !flow.scanning
    function returnFromLink() { if (linkReturn) App.returnFromLink() }
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: screen.linkReturn && !linkConfirm.opened && !dialog.opened
        onActivated: screen.returnFromLink()
    }

    function takeRouteExtra() {
        flow.takeRoutePayload(routeExtra)
        if (flow.linkAwaitingConfirmation && !linkConfirm.opened) linkConfirm.open()
    }
    onRouteExtraChanged: takeRouteExtra()
    Component.onCompleted: takeRouteExtra()

    Connections {
        target: screen.flow
        function onMessage(text, milliseconds) { screen.showMessage(text, milliseconds) }
        function onNavigate(route) { screen.navigate(route) }
        function onOpenPage(url, title) { screen.pushPage(url, title, false) }
        // A link's no leads back to the page the link took the user from.
        function onLinkDeclined() { App.returnFromLink() }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, views.height + 48)
        clip: true

        Item {
            id: views
            width: Math.min(parent.width - 48, 420)
            height: screen.flow.processing ? validating.height : screen.flow.scanning ? scanner.height : welcomeBox.height
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (screen.height - height) / 2)

            Column {
                id: validating
                objectName: "validatingView"
                visible: screen.flow.processing
                width: parent.width
                spacing: 16
                Spinner {
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 32
                    color: screen.pal.primary
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Validating..."
                    color: screen.pal.onSurface
                }
            }

            QrScanner {
                id: scanner
                visible: !screen.flow.processing && screen.flow.scanning
                width: parent.width
                pal: screen.pal
                onCodeDetected: (code) => screen.flow.codeScanned(code)
                onCancelled: screen.flow.cancelScan()
            }

            Column {
                id: welcomeBox
                objectName: "welcomeView"
                visible: !screen.flow.processing && !screen.flow.scanning
                width: parent.width
                spacing: 16
            }
        }
    }

    ToolButton {
        objectName: "linkBackButton"
        visible: screen.linkReturn
        x: 4
        y: 4
        z: 10
        contentItem: AppIcon {
            name: "arrow_back"
            color: screen.pal.onSurface
        }
        onClicked: screen.returnFromLink()
    }

    // A link's credentials are sent and stored only after this yes.
    ConfirmDialog {
        id: linkConfirm
        objectName: "linkConfirmDialog"
        pal: screen.pal
        icon: "person"
        title: "Sign in from a link?"
        message: "A link asks to sign in with the account it carries. That account replaces the one this program connects with."
        confirmText: "Sign In"
        onConfirmed: screen.flow.confirmLink()
        // After onConfirmed, which has taken the payload by then.
        onClosed: Qt.callLater(screen.flow.declineLink)
    }

    CredentialDialog {
        id: dialog
        flow: screen.flow
        pal: screen.pal
        onSubmitted: (username, password) => screen.flow.submitTyped(username, password)
    }
}
