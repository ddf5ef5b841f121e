#pragma once
// The ribbon steps that load the loopback model server's GFS-like run into the colour fill:
// category and model, three hours from the first, the 2 m temperature, LOAD; then waits until
// every frame is drawable. For GUI tests that need a real field on the map.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include "app/custom_source_dialog.h"
#include "app/data_selection_panel.h"
#include "render/offscreen.h"
#include "app/gui_test_app.h"
#include "app/map.h"
#include "loopback_server.h"
#include "model_run_data.h"
#include "net/download.h"
#include "render/datalayer.h"
#include "settings/settings.h"

namespace nimbrel::test {

// Points the network settings at the server (plain HTTP, inventories by HTTP).
inline void UseLoopbackServer(const LoopbackServer& srv) {
    RemoteHosts.FTPServer = srv.HttpHost();
    RemoteHosts.NOMADSServer = srv.HttpHost();
    RemoteHosts.NOMADSScheme = "http";
    Settings.ForceHTTP = true;
    Settings.IndicesViaHTTP = true;
    ApplyNetworkSettings();
}

// Runs the steps; false (with a gtest failure) when one does not come about in time.
inline bool LoadGfsTemperature(TFrmMap& w, const ModelRun& run) {
    TDataSelection& s = *w.DataSelection();
    QList<QListWidgetItem*> category = s.tv1->findItems(QString::fromStdString(run.category), Qt::MatchExactly);
    if (category.size() != 1) {
        ADD_FAILURE() << "category " << run.category;
        return false;
    }
    s.SelectCategory(s.tv1->row(category.first()));
    if (!s.SelectModel(run.model)) {
        ADD_FAILURE() << "model " << run.model;
        return false;
    }
    QTest::mouseClick(s.modelNext, Qt::LeftButton);
    if (!WaitFor([&] { return s.ListBox2->count() == 3 && s.Hours().size() == 3; }, 30000)) {
        ADD_FAILURE() << "the run's hours";
        return false;
    }
    QTest::mouseClick(s.hrsBtn, Qt::LeftButton);
    s.quickSpin->setValue(3);
    QTest::mouseClick(s.selectFirstBtn, Qt::LeftButton);
    QTest::mouseClick(s.next2, Qt::LeftButton);
    if (!WaitFor([&] { return s.pList->topLevelItemCount() > 3; }, 30000)) {
        ADD_FAILURE() << "the product list";
        return false;
    }
    s.searchEdit->clear();
    QTest::keyClicks(s.searchEdit, "2 m above ground: TEMPERATURE");
    if (!s.pList->currentItem()) {
        ADD_FAILURE() << "no temperature product";
        return false;
    }
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    const bool loaded = WaitFor([] {
        const auto& fr = GribFills[0].frames;
        if (fr.empty()) return false;
        for (const TGribFrame& f : fr)
            if (!f.dSafe || f.tex == 0) return false;
        return true;
    }, 120000);
    if (!loaded) ADD_FAILURE() << "frames not loaded: " << GribFills[0].status.text;
    return loaded;
}

}  // namespace nimbrel::test
