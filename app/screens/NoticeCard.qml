import QtQuick
import Varnel.Components

// A card that says how things stand, with an icon and, when it has a text,
// one action.
Card {
    id: notice
    property string icon: "info"
    property string text
    property string actionText: ""
    signal actionClicked()

    padding: 14
    implicitHeight: row.implicitHeight + 2 * padding

    Row {
        id: row
        width: parent.width
        spacing: 10
        AppIcon {
            id: noticeIcon
            anchors.verticalCenter: parent.verticalCenter
            name: notice.icon
            size: 20
            color: notice.pal.muted
        }
        Text {
            objectName: notice.objectName + "Text"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - noticeIcon.width - row.spacing
                   - (action.visible ? action.width + row.spacing : 0)
            text: notice.text
            color: notice.pal.onSurfaceVariant
            wrapMode: Text.Wrap
        }
        AppButton {
            id: action
            objectName: notice.objectName + "Button"
            visible: notice.actionText !== ""
            anchors.verticalCenter: parent.verticalCenter
            kind: "text"
            text: notice.actionText
            accent: notice.pal.primary
            onClicked: notice.actionClicked()
        }
    }
}
