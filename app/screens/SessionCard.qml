import QtQuick
import Varnel.Components
import Varnel.ViewModels

Card {
    id: card
    property ConnectionViewModel vm

    Column {
        width: parent.width
        spacing: 8
        Row {
            spacing: 8
            AppIcon { name: "info"; color: card.pal.primary; size: 18 }
            Text { text: "Session"; color: card.pal.onSurface; font.weight: Font.DemiBold; font.pixelSize: 16 }
        }
        Rectangle { width: parent.width; height: 1; color: card.pal.outlineVariant }
        Repeater {
            model: [
                { label: "Duration", value: card.vm.duration },
                { label: "Reconnects", value: card.vm.reconnects },
                { label: "Encryption", value: card.vm.encryption },
                { label: "Compression", value: card.vm.compression },
                { label: "Tunnel Mode", value: card.vm.tunnelMode }
            ]
            // The value keeps to the room beside its label and takes more
            // lines where it needs them (a larger desktop font).
            Item {
                objectName: "sessionRow_" + modelData.label
                width: parent.width
                height: Math.max(24, value.height)
                Text {
                    id: name
                    text: modelData.label
                    color: card.pal.muted
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    id: value
                    objectName: "sessionValue"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - name.implicitWidth - 12)
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignRight
                    text: modelData.value
                    color: card.pal.onSurface
                    font.weight: Font.DemiBold
                }
            }
        }
    }
}
