import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnel.Core
import Varnel.Components

// The frame of every screen: the background, a pinned title bar with an
// optional back or close button and actions, the body, and the message bar.
// Screens ask to move on through the signals, which go to the router.
Item {
    id: page

    // The router's page: location, params, extra.
    property var page: ({})
    property bool dark: Theme.dark
    property string title
    // "back", "close" or "" for none.
    property string leading: ""
    // The dark gradient frame of the screens before the home frame.
    property bool gradientFrame: false
    property bool showTitleBar: title !== ""
    property alias actions: actionRow.data
    property alias messageBar: messageBar
    default property alias content: body.data
    // The colours of the page: the scheme generated for the light or the
    // dark theme (the pages before the home frame are always dark).
    readonly property ThemePalette pal: page.dark || page.gradientFrame ? App.darkPalette : App.lightPalette

    // Replaces the current route (or goes to it).
    signal navigate(string route)
    // Pushes a route over this screen.
    signal pushRoute(string route)
    signal pushPage(string url, string title, bool refreshAfter)
    signal closeRequested()

    readonly property var router: typeof App !== "undefined" && App ? App.router : null
    onNavigate: (route) => { if (router) router.go(route) }
    onPushRoute: (route) => { if (router) router.push(route) }
    onPushPage: (url, title, refreshAfter) => { if (router) router.push("/webview", { url: url, title: title }) }
    onCloseRequested: if (router) router.back()

    function showMessage(text, milliseconds, action) {
        messageBar.show(text, milliseconds, action)
    }

    // Scrolls `flickable` just far enough that `item`, when it lies inside
    // it, is in view whole: the field typed into or the switch pressed stays
    // in sight when the view grows shorter under it (a notice pinned below).
    function keepInView(flickable, item) {
        if (!flickable || !item) return
        let inside = false
        for (let p = item.parent; p && !inside; p = p.parent) inside = p === flickable.contentItem
        if (!inside) return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        if (bottom > flickable.contentY + flickable.height) {
            flickable.contentY = Math.min(bottom - flickable.height,
                                          Math.max(0, flickable.contentHeight - flickable.height))
        } else if (top < flickable.contentY) {
            flickable.contentY = Math.max(0, top)
        }
    }

    Material.theme: pal.dark ? Material.Dark : Material.Light
    Material.accent: pal.primary
    Material.primary: pal.primary

    implicitWidth: 420
    implicitHeight: 760

    // The tab pages' diagonal gradient, or the brand gradient of the pages
    // before the home frame.
    GlassScaffold {
        objectName: "pageBackground"
        visible: !page.gradientFrame
        anchors.fill: parent
        colors: page.pal
    }
    Rectangle {
        visible: page.gradientFrame
        anchors.fill: parent
        color: Theme.brandBackground
        DiagonalGradient {
            anchors.fill: parent
            stops: ["#1B4965", Theme.brandBackground]
        }
    }

    Item {
        id: titleBar
        visible: page.showTitleBar
        width: parent.width
        height: visible ? 56 : 0
        z: 10

        ToolButton {
            id: leadingButton
            objectName: page.leading === "close" ? "closeButton" : "backButton"
            visible: page.leading !== ""
            anchors.verticalCenter: parent.verticalCenter
            x: 4
            contentItem: AppIcon {
                name: page.leading === "close" ? "close" : "arrow_back"
                color: page.pal.onSurface
            }
            onClicked: page.closeRequested()
        }
        Text {
            objectName: "titleText"
            anchors.verticalCenter: parent.verticalCenter
            x: leadingButton.visible ? 56 : 20
            width: parent.width - x - actionRow.width - 12
            text: page.title
            elide: Text.ElideRight
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: page.pal.onSurface
        }
        Row {
            id: actionRow
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 8
            spacing: 4
        }
    }

    Item {
        id: body
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    MessageBar {
        id: messageBar
        pal: page.pal
    }
}
