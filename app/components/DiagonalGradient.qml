import QtQuick

// A linear gradient from the top-left to the bottom-right corner: a
// vertical one turned about the centre, large enough to cover the corners.
Item {
    id: area
    property var stops: []   // colours, evenly spaced

    clip: true

    Rectangle {
        id: turned
        readonly property real diagonal: Math.sqrt(area.width * area.width + area.height * area.height)
        width: diagonal
        height: diagonal
        anchors.centerIn: parent
        rotation: -Math.atan2(area.width, area.height) * 180 / Math.PI
        gradient: Gradient {
            id: gradient
        }
        Component {
            id: stopComponent
            GradientStop {}
        }
        Component.onCompleted: rebuild()
        function rebuild() {
            const old = []
            for (let i = 0; i < gradient.stops.length; ++i) old.push(gradient.stops[i])
            const made = []
            for (let i = 0; i < area.stops.length; ++i) {
                made.push(stopComponent.createObject(gradient, {
                    position: area.stops.length > 1 ? i / (area.stops.length - 1) : 0,
                    color: area.stops[i]
                }))
            }
            gradient.stops = made
            for (let i = 0; i < old.length; ++i) old[i].destroy()
        }
        Connections {
            target: area
            function onStopsChanged() { turned.rebuild() }
        }
    }
}
