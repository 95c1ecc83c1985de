import QtQuick

// A shield, filled or outlined, in `color`.
Canvas {
    id: shield
    property real size: 56
    property bool filled: false
    property color color: "green"
    width: size
    height: size
    onColorChanged: requestPaint()
    onFilledChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        const w = width, h = height
        ctx.reset()
        ctx.beginPath()
        ctx.moveTo(w * 0.5, h * 0.06)
        ctx.lineTo(w * 0.88, h * 0.2)
        ctx.bezierCurveTo(w * 0.88, h * 0.62, w * 0.7, h * 0.82, w * 0.5, h * 0.94)
        ctx.bezierCurveTo(w * 0.3, h * 0.82, w * 0.12, h * 0.62, w * 0.12, h * 0.2)
        ctx.closePath()
        ctx.lineJoin = "round"
        ctx.lineWidth = w * 0.07
        ctx.strokeStyle = shield.color
        ctx.fillStyle = shield.color
        if (shield.filled) ctx.fill()
        else ctx.stroke()
    }
}
