import QtQuick

// Holds the screen of one router page: builds the page's screen (the QML
// file of that name in this module) filling the host, or the not-found page
// when there is no route or the screen cannot be built. A new page replaces
// the screen.
Item {
    id: host
    property var page: ({})
    property Item screen: null
    readonly property string screenName: screen && page ? (page.screen || "") : ""

    function build() {
        if (screen) {
            screen.destroy()
            screen = null
        }
        if (!page || page.location === undefined) return
        let component = page.screen ? Qt.createComponent(Qt.resolvedUrl(page.screen + ".qml")) : null
        if (component && component.status === Component.Error) {
            console.warn("screen " + page.screen + " cannot be built: " + component.errorString())
            component = null
        }
        if (!component) component = Qt.createComponent(Qt.resolvedUrl("NotFoundScreen.qml"))
        screen = component.createObject(host, { page: page, width: host.width, height: host.height })
        if (screen) {
            screen.anchors.fill = host
        }
    }

    onPageChanged: build()
}
