import QtQuick
import QtQuick.Controls

// A progress spinner drawn at its own size: three quarters of a ring that
// turns once a second. It turns in steps of a timer, 25 a second, not with
// the window's animation clock: a window drawn in software then repaints
// the spinner's square 25 times a second and nothing else, where the
// controls' own indicator had the whole window run at the display's rate.
// It stands still while its window is hidden or minimised.
BusyIndicator {
    id: spinner
    property real size: 18
    property color color: Theme.colors.primary
    // The ring's turn, in degrees.
    property real angle: 0

    implicitWidth: size
    implicitHeight: size
    padding: 0
    running: visible && spinner.Window.visibility !== Window.Hidden
             && spinner.Window.visibility !== Window.Minimized

    Timer {
        interval: 40
        repeat: true
        running: spinner.running
        onTriggered: spinner.angle = (spinner.angle + 14.4) % 360
    }

    contentItem: Canvas {
        implicitWidth: spinner.size
        implicitHeight: spinner.size
        rotation: spinner.angle
        // The stroke follows the size (the controls' own is 4 pixels, made
        // for 48).
        readonly property real lineWidth: Math.max(2, Math.round(spinner.size / 9))
        readonly property color ink: spinner.color
        onInkChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const r = Math.min(width, height) / 2 - lineWidth / 2
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, 1.5 * Math.PI)
            ctx.lineWidth = lineWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = ink
            ctx.stroke()
        }
    }
}
