import QtQuick
import QtQuick.Controls
import Varnel.Components

// A text field bound to one named text of a view model: it shows the text
// the model loaded, reports every edit, and shows the model's error for it.
Column {
    id: column
    property var pal
    property var model
    property string field
    property string label
    property string hint
    property bool secret: false
    property bool number: false
    property int lines: 1
    property bool showError: true
    property alias input: input
    spacing: 4

    Text {
        visible: column.label !== ""
        text: column.label
        color: column.pal.muted
        font.pixelSize: 12
    }
    // A field of several lines is at most `lines` lines high; a longer
    // text scrolls inside it.
    ScrollView {
        id: areaScroll
        objectName: column.field + "Scroll"
        visible: column.lines > 1
        width: parent.width
        height: visible ? Math.max(40, Math.min(area.implicitHeight, areaMetrics.lineSpacing * column.lines
                                                                      + area.topPadding + area.bottomPadding)) : 0
        contentWidth: availableWidth
        TextArea {
            id: area
            objectName: column.lines > 1 ? column.field + "Field" : column.field + "Area"
            text: column.model.texts[column.field] || ""
            placeholderText: column.hint
            leftPadding: 12
            rightPadding: 12
            topPadding: 10
            bottomPadding: 10
            placeholderTextColor: column.pal.muted
            wrapMode: TextEdit.Wrap
            font.family: Theme.monoFamily
            onTextChanged: if (activeFocus) column.model.setText(column.field, text)
            background: Rectangle { radius: 12; color: column.pal.surfaceContainerHighest; border.width: 1; border.color: column.pal.outlineVariant }
            // A secret over several lines (a private key) is drawn as bullets,
            // line for line, until the user asks to see it.
            readonly property bool masked: column.secret && !revealButton.checked
            color: masked ? "transparent" : column.pal.onSurface
            selectionColor: masked ? "transparent" : column.pal.primary
            selectedTextColor: masked ? "transparent" : column.pal.onPrimary
            Text {
                objectName: column.field + "Mask"
                visible: area.masked
                x: area.leftPadding
                y: area.topPadding
                width: area.width - area.leftPadding - area.rightPadding
                text: area.text.replace(/[^\n]/g, "\u2022")
                wrapMode: Text.WrapAnywhere
                font: area.font
                color: column.pal.onSurface
            }
        }
    }
    FontMetrics {
        id: areaMetrics
        font: area.font
    }
    AppButton {
        id: revealButton
        objectName: column.field + "Reveal"
        visible: column.secret && column.lines > 1
        kind: "text"
        checkable: true
        text: checked ? "Hide" : "Show"
        accent: column.pal.primary
    }
    TextField {
        id: input
        objectName: column.lines > 1 ? column.field + "Line" : column.field + "Field"
        visible: column.lines === 1
        width: parent.width
        text: column.model.texts[column.field] || ""
        placeholderText: column.hint
        leftPadding: 12
        rightPadding: 12
        topPadding: 10
        bottomPadding: 10
        placeholderTextColor: column.pal.muted
        verticalAlignment: TextInput.AlignVCenter
        echoMode: column.secret ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        inputMethodHints: column.number ? Qt.ImhDigitsOnly : (column.secret ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : Qt.ImhNone)
        onTextEdited: column.model.setText(column.field, text)
        background: Rectangle { radius: 12; color: column.pal.surfaceContainerHighest; border.width: 1; border.color: column.pal.outlineVariant }
        color: column.pal.onSurface
    }
    Text {
        objectName: column.field + "Error"
        visible: column.showError && text !== ""
        width: parent.width
        wrapMode: Text.Wrap
        text: column.model.errors[column.field] || ""
        color: column.pal.error
        font.pixelSize: 12
    }
}
