import QtQuick
import QtQuick.Controls
import Varnel.Core
import Varnel.Components

// The hand-off of a deep link's credential payload: it shows a progress
// indicator and goes on to "/login" with the payload, once.
GradientScaffold {
    id: handler
    objectName: "qrImportHandler"
    property var page: ({})
    readonly property string payload: page && page.params && page.params.encrypted !== undefined
                                      ? page.params.encrypted : ""
    property bool handedOver: false

    function handOver() {
        if (handedOver) return
        handedOver = true
        Qt.callLater(function() {
            if (App.router && App.router.currentPage.screen === "QrImportHandler")
                App.router.go("/login", handler.payload)
        })
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: true
    }

    Component.onCompleted: handOver()
    onPageChanged: handOver()
}
