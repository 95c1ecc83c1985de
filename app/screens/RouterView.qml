import QtQuick
import QtQuick.Controls
import Varnel.Core

// The page stack that follows the router: `go` replaces the stack, `push`
// adds a page, `back` closes the top page. A page of a shell route (the
// five tabs) is shown inside its frame; going between pages of the same
// frame keeps the frame and swaps the page inside it.
StackView {
    id: stack
    objectName: "routerStack"
    property Router router: null

    Component {
        id: hostComponent
        ScreenHost {}
    }

    // The component of a page: its frame for a shell route, else a host of
    // its screen. StackView builds (and later destroys) the item.
    function componentOf(page) {
        if (page.shell) {
            const frame = Qt.createComponent(Qt.resolvedUrl(page.shell + ".qml"))
            if (frame.status === Component.Ready) return frame
            console.warn("frame " + page.shell + " cannot be built: " + frame.errorString())
        }
        return hostComponent
    }

    function showReplaced(page) {
        const top = stack.depth === 1 ? stack.currentItem : null
        if (page.shell && top && top.shellName === page.shell) {
            top.page = page
            return
        }
        stack.replace(null, componentOf(page), { page: page }, StackView.Immediate)
    }

    function follow() {
        stack.clear(StackView.Immediate)
        if (!router) return
        if (router.depth > 0) {
            stack.showReplaced(router.currentPage)
        } else {
            router.start()
        }
    }

    Connections {
        target: stack.router
        function onReplaced(page) { stack.showReplaced(page) }
        function onPushed(page) { stack.push(stack.componentOf(page), { page: page }, StackView.Immediate) }
        function onPopped() { stack.pop(StackView.Immediate) }
    }

    onRouterChanged: follow()
    Component.onCompleted: if (stack.depth === 0) follow()
}
