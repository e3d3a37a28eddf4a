/*
 * Holds the tray's translated labels and maps a free-form language tag to one of the translated
 * languages. tray_labels_for passes the tag to interface_language_code, which normalises it, tries
 * an exact match, then applies the Chinese rules and the primary subtag, and falls back to
 * English. The result is always a key spelled as in the table or "en", so the lookup that follows
 * depends on the "en" row being present. The table is built once and only read afterwards.
 */
#include "src/tray_i18n/tray_labels.h"

#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace parlen {

namespace {

using LabelTable = std::map<std::string, TrayLabels, std::less<>>;

// Built on the first call; C++ makes that initialisation thread-safe, and the returned reference
// stays valid until static data is destroyed at exit. Each row is filled by position, in the order
// the "en" row shows: cancel, updates, copy, model, quit, secure input warning, settings, unload,
// recording. All are strings, so two swapped labels would still compile.
const LabelTable& tray_label_table() {
  static const LabelTable table = {
      {"ar",
       {"إلغاء", "...التحقق من وجود تحديثات", "نسخ آخر نص تم تفريغه", "النموذج", "إنهاء",
        "⚠ الاختصارات محجوبة بواسطة Secure Input", "...الإعدادات", "تفريغ النموذج", "جارٍ التسجيل"}},
      {"bg",
       {"Отказ", "Проверка за актуализации...", "Копиране на последния транскрипт", "Модел", "Изход",
        "⚠ Бързите клавиши са блокирани от Secure Input", "Настройки...", "Разтоварване на модела",
        "Записване"}},
      {"ca",
       {"Cancel·la", "Comprova si hi ha actualitzacions...", "Copia l'última transcripció", "Model", "Surt",
        "⚠ Dreceres blocades per l'entrada segura", "Configuració...", "Allibera el model de la memòria",
        "Enregistrant"}},
      {"cs",
       {"Zrušit", "Zkontrolovat aktualizace...", "Zkopírovat poslední přepis", "Model", "Ukončit",
        "⚠ Zkratky blokuje Secure Input", "Nastavení...", "Uvolnit model", "Nahrávání"}},
      {"da",
       {"Annuller", "Tjek for opdateringer...", "Kopiér seneste transskription", "Model", "Afslut",
        "⚠ Genveje blokeret af Secure Input", "Indstillinger...", "Frigør model", "Optager"}},
      {"de",
       {"Abbrechen", "Nach Updates suchen...", "Letzte Transkription kopieren", "Modell", "Beenden",
        "⚠ Tastenkürzel durch Secure Input blockiert", "Einstellungen...", "Modell entladen",
        "Aufnahme läuft"}},
      {"en",
       {"Cancel", "Check for Updates...", "Copy Last Transcript", "Model", "Quit",
        "⚠ Shortcuts blocked by Secure Input", "Settings...", "Unload Model", "Recording"}},
      {"es",
       {"Cancelar", "Buscar actualizaciones...", "Copiar la última transcripción", "Modelo", "Salir",
        "⚠ Atajos bloqueados por Secure Input", "Configuración...", "Descargar modelo", "Grabando"}},
      {"fr",
       {"Annuler", "Rechercher des mises à jour...", "Copier la dernière transcription", "Modèle", "Quitter",
        "⚠ Raccourcis bloqués par Secure Input", "Paramètres...", "Décharger le modèle", "Enregistrement"}},
      {"he",
       {"ביטול", "בדוק עדכונים...", "העתק את התמלול האחרון", "מודל", "יציאה",
        "⚠ קיצורי המקשים חסומים על ידי Secure Input", "הגדרות...", "פרוק מודל", "מקליט"}},
      {"hi",
       {"रद्द करें", "अपडेट की जाँच करें...", "पिछला ट्रांसक्रिप्ट कॉपी करें", "मॉडल", "बंद करें",
        "⚠ Secure Input ने शॉर्टकट ब्लॉक किए हैं", "सेटिंग्स...", "मॉडल अनलोड करें", "रिकॉर्डिंग हो रही है"}},
      {"id",
       {"Batal", "Periksa Pembaruan...", "Salin Transkrip Terakhir", "Model", "Keluar",
        "⚠ Pintasan diblokir oleh Secure Input", "Pengaturan...", "Hapus Model dari Memori", "Merekam"}},
      {"it",
       {"Annulla", "Verifica aggiornamenti...", "Copia l'ultima trascrizione", "Modello", "Esci",
        "⚠ Scorciatoie bloccate da Secure Input", "Impostazioni...", "Scarica modello", "Registrazione"}},
      {"ja",
       {"キャンセル", "アップデートを確認…", "最新の文字起こしをコピー", "モデル", "終了",
        "⚠ Secure Input でショートカットがブロック中", "設定…", "モデルをアンロード", "録音中"}},
      {"ko",
       {"취소", "업데이트 확인...", "마지막 전사 내용 복사", "모델", "종료",
        "⚠ Secure Input으로 단축키가 차단됨", "설정...", "모델 언로드", "녹음 중"}},
      {"ne",
       {"रद्द गर्नुहोस्", "अपडेटहरू जाँच गर्नुहोस्...", "पछिल्लो ट्रान्सक्रिप्ट कपी गर्नुहोस्", "मोडेल", "बाहिर निस्कनुहोस्",
        "⚠ Secure Input ले सर्टकटहरू रोकेको छ", "सेटिङहरू...", "मोडेल अनलोड गर्नुहोस्", "रेकर्ड हुँदैछ"}},
      {"nl",
       {"Annuleren", "Controleer op updates...", "Laatste transcriptie kopiëren", "Model", "Afsluiten",
        "⚠ Sneltoetsen geblokkeerd door Secure Input", "Instellingen...", "Model verwijderen uit geheugen",
        "Opnemen"}},
      {"pl",
       {"Anuluj", "Sprawdź aktualizacje...", "Kopiuj ostatnią transkrypcję", "Model", "Zamknij",
        "⚠ Skróty zablokowane przez Secure Input", "Ustawienia...", "Zwolnij model", "Nagrywanie"}},
      {"pt",
       {"Cancelar", "Verificar Atualizações...", "Copiar última transcrição", "Modelo", "Sair",
        "⚠ Atalhos bloqueados pelo Secure Input", "Configurações...", "Descarregar modelo", "Gravando"}},
      {"ru",
       {"Отмена", "Проверить обновления...", "Скопировать последнюю транскрипцию", "Модель", "Выход",
        "⚠ Сочетания клавиш заблокированы Secure Input", "Настройки...", "Выгрузить модель", "Запись"}},
      {"sv",
       {"Avbryt", "Sök efter uppdateringar...", "Kopiera senaste transkription", "Modell", "Avsluta",
        "⚠ Kortkommandon blockeras av Secure Input", "Inställningar...", "Avlasta modell", "Spelar in"}},
      {"th",
       {"ยกเลิก", "ตรวจสอบอัปเดต...", "คัดลอกข้อความถอดเสียงล่าสุด", "โมเดล", "ออก", "⚠ ปุ่มลัดถูกบล็อกโดย Secure Input",
        "การตั้งค่า...", "ยกเลิกการโหลดโมเดล", "กำลังบันทึก"}},
      {"tr",
       {"İptal", "Güncellemeleri Kontrol Et...", "Son Transkripti Kopyala", "Model", "Çıkış",
        "⚠ Kısayollar Secure Input tarafından engelleniyor", "Ayarlar...", "Modeli Boşalt", "Kaydediliyor"}},
      {"uk",
       {"Скасувати", "Перевірити оновлення...", "Скопіювати останню транскрипцію", "Модель", "Вийти",
        "⚠ Комбінації клавіш заблоковано Secure Input", "Налаштування...", "Вивантажити модель", "Запис"}},
      {"vi",
       {"Hủy", "Kiểm tra cập nhật...", "Sao chép bản chép lời mới nhất", "Mô hình", "Thoát",
        "⚠ Phím tắt bị Secure Input chặn", "Cài đặt...", "Dỡ mô hình", "Đang ghi âm"}},
      {"zh",
       {"取消", "检查更新...", "复制最新转录", "模型", "退出", "⚠ 快捷键被 Secure Input 阻止", "设置...",
        "卸载模型", "正在录音"}},
      {"zh-TW",
       {"取消", "檢查更新...", "複製最新轉錄", "模型", "結束", "⚠ 快捷鍵被 Secure Input 阻擋", "設定...",
        "卸載模型", "正在錄音"}},
  };
  return table;
}

// Lowercases through ICU, which works on UTF-16, so the text is converted from UTF-8 and back.
// toUTF8String appends, hence the empty string to start with.
std::string lower_case(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(lowered);
  return lowered;
}

// Lets a lowercased tag match a key with capitals, such as "zh-tw" with "zh-TW". Only A to Z are
// folded; other bytes, including those of multi-byte UTF-8 characters, must be equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Counts table rows, so "zh" and "zh-TW" count as two.
size_t tray_language_count() {
  return tray_label_table().size();
}

// Accepts tags in any letter case with '-' or '_' between the parts. "pt_BR" becomes "pt-br", has
// no row of its own, and ends as "pt"; an unknown or empty tag ends as "en".
std::string interface_language_code(std::string_view language) {
  const LabelTable& table = tray_label_table();
  std::string normalized = lower_case(language);
  for (char& c : normalized)
    if (c == '_') c = '-';
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at each dash and stores the piece before testing for the end, so `parts` holds at least
  // one element even for empty input and parts.front() below is valid.
  for (;;) {
    const size_t dash = normalized.find('-', start);
    parts.push_back(normalized.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // Script and region subtags are looked for in every position, so "zh-Hant" and "zh-Hant-HK" both
  // set `hant`.
  bool hant = false, hans = false, traditional_region = false;
  for (const auto& part : parts) {
    hant |= part == "hant";
    hans |= part == "hans";
    traditional_region |= part == "tw" || part == "hk" || part == "mo";
  }
  // Returns the table's own spelling, not the normalised one, because the map lookup in
  // tray_labels_for is case-sensitive.
  for (const auto& [code, labels] : table)
    if (equals_ignoring_ascii_case(code, normalized)) return code;

  std::string primary = parts.front();
  // Cantonese has no row of its own; it reads as Traditional Chinese unless the tag names the
  // Simplified script, so "yue" gives "zh-TW" and "yue-Hans" gives "zh".
  if (primary == "yue") {
    primary = hans ? "zh" : "zh-TW";
  } else if (primary == "zh" && (hant || (traditional_region && !hans))) {
    primary = "zh-TW";
  }
  if (table.count(primary) != 0) return primary;
  return "en";
}

// Returns a copy of the row, so the caller may change the labels without touching the table.
TrayLabels tray_labels_for(std::string_view language) {
  const LabelTable& table = tray_label_table();
  auto row = table.find(interface_language_code(language));
  // Reached only if the "en" row is taken out of the table, since every other code returned was
  // found there first. The program stops because no labels are left to fall back on.
  if (row == table.end()) {
    std::fputs("English translations must exist\n", stderr);
    std::abort();
  }
  return row->second;
}

}  // namespace parlen
