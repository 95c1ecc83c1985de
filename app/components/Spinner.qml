import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A progress spinner drawn at its own size. The controls' indicator keeps a
// margin of 6 around its ring, which would leave a speck at 15 or 18 pixels.
BusyIndicator {
    id: spinner
    property real size: 18
    property color color: Theme.colors.primary

    implicitWidth: size
    implicitHeight: size
    padding: 0
    running: visible
    Material.accent: color
    // The ring's stroke follows the size (the indicator's own is 4 pixels,
    // made for 48).
    Component.onCompleted: if (contentItem && contentItem.lineWidth !== undefined)
                               contentItem.lineWidth = Math.max(2, Math.round(size / 9))
}
