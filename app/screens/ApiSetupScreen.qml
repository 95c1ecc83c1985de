import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnel.Core
import Varnel.Components
import Varnel.ViewModels

// "/startup": the provisioning run's progress, then the route to sign-up,
// login or the connection tab; on failure the offline report with the
// diagnostics, a retry and the manual configuration form.
GradientScaffold {
    id: screen
    objectName: "apiSetupScreen"
    property var page: ({})

    ApiSetupViewModel {
        id: model
        // Pushed from the connection tab to see the last run's report.
        diagnosticsVisit: !!(screen.page.extra && screen.page.extra.diagnostics)
        onNavigate: function(route) {
            if (App.router && App.router.currentPage.screen === "ApiSetupScreen") App.router.go(route)
        }
    }

    // The form's texts survive switching between the report and the form;
    // they open with the stored profile's values.
    property string addressText: model.storedServer.address || ""
    property string portText: model.storedServer.port || "443"
    property string usernameText: model.storedServer.username || ""
    property string passwordText: model.storedServer.password || ""

    Component.onCompleted: Qt.callLater(model.open)

    // Progress, or the moment between the ready stage and the route change.
    Item {
        anchors.fill: parent
        visible: model.view === "progress" || model.view === "pending"

        Spinner {
            objectName: "startupPending"
            anchors.centerIn: parent
            visible: model.view === "pending"
            size: 48
            color: Theme.brand.primary
        }
        BrandWordmark {
            objectName: "startupWordmark"
            visible: model.view === "progress"
            onDark: true
            anchors.horizontalCenter: parent.horizontalCenter
            y: parent.height * 0.4 - height / 2
        }
        Row {
            objectName: "startupStatus"
            visible: model.view === "progress"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 64
            spacing: 10
            Spinner {
                objectName: "startupSpinner"
                size: 15
                color: Theme.brand.primary
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                objectName: "startupStageLabel"
                text: model.stageLabel
                color: Theme.withAlpha(Theme.brand.onSurface, 0.8)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    // The offline report.
    ScrollView {
        id: report
        objectName: "offlineReport"
        anchors.fill: parent
        visible: model.view === "offline"
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(report.availableWidth, 560)
            x: (report.availableWidth - width) / 2
            spacing: 16

            Item { Layout.preferredHeight: 24 }
            // A red that reads on the dark page (3:1 for the large icon
            // and the bold title).
            AppIcon {
                objectName: "offlineIcon"
                Layout.alignment: Qt.AlignHCenter
                name: model.reportIcon
                size: 72
                color: Theme.brand.redAccent
            }
            Label {
                objectName: "offlineTitle"
                Layout.alignment: Qt.AlignHCenter
                text: model.reportTitle
                font.bold: true
                font.pixelSize: 22
                font.letterSpacing: 3
                color: Theme.brand.redAccent
            }
            Label {
                objectName: "offlineLine"
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: model.reportLine
                color: Theme.withAlpha(Theme.brand.onSurface, 0.8)
            }

            GlassCard {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                padding: 16
                tint: Theme.brand.surface
                borderColor: Theme.brand.outlineVariant
                implicitHeight: detailsColumn.implicitHeight + 32
                ColumnLayout {
                    id: detailsColumn
                    width: parent.width
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        AppIcon { name: "error"; size: 18; color: Theme.brand.error }
                        Label { text: "Error Details"; font.bold: true; color: Theme.brand.onSurface }
                    }
                    Label {
                        objectName: "offlineErrorText"
                        Layout.fillWidth: true
                        text: model.errorText
                        wrapMode: Text.Wrap
                        color: Theme.withAlpha(Theme.brand.onSurface, 0.8)
                    }
                }
            }

            DiagnosticLog {
                objectName: "diagnosticLog"
                visible: model.diagnostics.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                title: model.diagnosticsTitle
                lines: model.diagnostics
            }

            // Left out when no support address is configured.
            GlassCard {
                objectName: "supportCard"
                visible: model.supportEmail !== ""
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                padding: 16
                tint: Theme.brand.surface
                borderColor: Theme.brand.outlineVariant
                implicitHeight: supportColumn.implicitHeight + 32
                ColumnLayout {
                    id: supportColumn
                    width: parent.width
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        AppIcon { name: "mail"; size: 18; color: Theme.brand.primary }
                        Label { text: "Contact Support"; font.bold: true; color: Theme.brand.onSurface }
                    }
                    Label {
                        objectName: "supportEmail"
                        text: model.supportEmail
                        color: Theme.brand.primary
                    }
                }
            }

            AppButton {
                objectName: "tryAgainButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Try Again"
                iconName: "refresh"
                accent: Theme.brand.primary
                onAccent: Theme.brand.onPrimary
                onClicked: model.tryAgain()
            }
            AppButton {
                objectName: "manualConfigurationButton"
                Layout.alignment: Qt.AlignHCenter
                kind: "outlined"
                text: "Manual Configuration"
                accent: Theme.brand.primary
                outlineColor: Theme.brand.outline
                onClicked: model.showManualEntry()
            }
            // Back to the connection tab this report was opened from.
            AppButton {
                objectName: "reportBackButton"
                visible: model.diagnosticsVisit
                Layout.alignment: Qt.AlignHCenter
                kind: "text"
                text: "Back"
                iconName: "arrow_back"
                accent: Theme.brand.primary
                onClicked: if (App.router) App.router.back()
            }
            Item { Layout.preferredHeight: 24 }
        }
    }

    // The manual configuration form.
    ScrollView {
        id: form
        objectName: "manualForm"
        anchors.fill: parent
        visible: model.view === "manual"
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(form.availableWidth - 32, 480)
            x: (form.availableWidth - width) / 2
            spacing: 12

            Item { Layout.preferredHeight: 24 }
            AppIcon {
                Layout.alignment: Qt.AlignHCenter
                name: "dns"
                size: 48
                color: Theme.brand.primary
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Manual Configuration"
                font.pixelSize: 22
                font.bold: true
                color: Theme.brand.onSurface
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Enter your server details and credentials"
                color: Theme.withAlpha(Theme.brand.onSurface, 0.7)
            }

            ManualField {
                Layout.fillWidth: true
                fieldName: "address"
                label: "Server Address"
                hint: "e.g. " + model.exampleServerHost
                inputMethodHints: Qt.ImhUrlCharactersOnly
                text: screen.addressText
                onTextChanged: screen.addressText = text
                error: model.fieldErrors.address || ""
            }
            ManualField {
                Layout.fillWidth: true
                fieldName: "port"
                label: "Port"
                hint: "443"
                inputMethodHints: Qt.ImhDigitsOnly
                validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                text: screen.portText
                onTextChanged: screen.portText = text
                error: model.fieldErrors.port || ""
            }
            ManualField {
                Layout.fillWidth: true
                fieldName: "username"
                label: "Username"
                hint: "Your KelvraVPN username"
                text: screen.usernameText
                onTextChanged: screen.usernameText = text
                error: model.fieldErrors.username || ""
            }
            ManualField {
                Layout.fillWidth: true
                fieldName: "password"
                label: "Password"
                hint: "Your KelvraVPN password"
                echoMode: TextInput.Password
                text: screen.passwordText
                onTextChanged: screen.passwordText = text
                error: model.fieldErrors.password || ""
            }

            AppButton {
                id: connectButton
                objectName: "manualConnectButton"
                Layout.fillWidth: true
                enabled: !model.saving
                busy: model.saving
                text: model.saving ? "Saving..." : "Connect"
                iconName: "power_settings_new"
                accent: Theme.brand.primary
                onAccent: Theme.brand.onPrimary
                onClicked: model.connectManual(screen.addressText, screen.portText,
                                               screen.usernameText, screen.passwordText)
            }
            AppButton {
                objectName: "backToDiagnosticsButton"
                Layout.alignment: Qt.AlignHCenter
                kind: "text"
                text: "Back to Diagnostics"
                iconName: "arrow_back"
                accent: Theme.brand.primary
                onClicked: model.backToDiagnostics()
            }
            Item { Layout.preferredHeight: 24 }
        }
    }
}
