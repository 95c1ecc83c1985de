import QtQuick
import QtQuick.Controls
import Varnel.Components
import Varnel.ViewModels

// One route list: starts one line high and grows with its text.
Column {
    id: column
    property var pal
    property RoutingViewModel vm
    property string list
    property string label
    property string hint
    width: parent ? parent.width : 300
    spacing: 4

    Text { text: column.label; color: column.pal.muted; font.pixelSize: 12 }
    TextArea {
        objectName: column.list + "Field"
        width: parent.width
        text: column.vm.texts[column.list] || ""
        placeholderText: column.hint
        leftPadding: 12
        rightPadding: 12
        topPadding: 10
        bottomPadding: 10
        placeholderTextColor: column.pal.muted
        wrapMode: TextEdit.Wrap
        font.family: Theme.monoFamily
        color: column.pal.onSurface
        background: Rectangle { radius: 12; color: column.pal.surfaceContainerHighest; border.width: 1; border.color: column.pal.outlineVariant }
        onTextChanged: {
            if (!activeFocus) return
            // A paste beyond what a list takes keeps only what the list took.
            const taken = column.vm.setText(column.list, text)
            if (taken < length) remove(taken, length)
        }
    }
    Text {
        objectName: column.list + "Error"
        visible: text !== ""
        width: parent.width
        wrapMode: Text.Wrap
        text: column.vm.errors[column.list] || ""
        color: column.pal.error
        font.pixelSize: 12
    }
}
