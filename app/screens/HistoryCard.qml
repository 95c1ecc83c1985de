import QtQuick
import Varnel.Components

// One finished session.
Card {
    id: card
    property var record
    objectName: "historyCard"
    padding: 14
    fillOpacity: 0.05
    bottomMargin: 8

    Column {
        width: parent.width
        spacing: 6
        Row {
            width: parent.width
            spacing: 8
            AppIcon {
                id: status
                objectName: "historyStatus"
                name: card.record.hasError ? "error" : "check"
                color: card.record.hasError ? card.pal.error : card.pal.checkGreen
                size: 18
            }
            Text {
                width: parent.width - status.width - duration.width - 16
                text: card.record.profileName
                font.weight: Font.DemiBold
                color: card.pal.onSurface
                elide: Text.ElideRight
            }
            Text { id: duration; text: card.record.duration; font.pixelSize: 12; color: card.pal.muted }
        }
        Text { text: card.record.place; font.pixelSize: 12; color: card.pal.muted }
        Row {
            width: parent.width
            spacing: 6
            AppIcon { name: "calendar_today"; size: 14; color: card.pal.muted }
            Text {
                objectName: "historyTime"
                width: parent.width - 20 - traffic.width
                text: card.record.connectedAt
                font.pixelSize: 12
                color: card.pal.muted
            }
            Row {
                id: traffic
                spacing: 4
                AppIcon { name: "arrow_upward"; size: 14; color: card.pal.tertiary }
                Text { text: card.record.sent; font.pixelSize: 12; color: card.pal.tertiary }
                AppIcon { name: "arrow_downward"; size: 14; color: card.pal.primary }
                Text { text: card.record.received; font.pixelSize: 12; color: card.pal.primary }
            }
        }
        Text {
            objectName: "historyError"
            visible: card.record.hasError
            width: parent.width
            text: card.record.error
            color: card.pal.error
            font.pixelSize: 12
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
}
