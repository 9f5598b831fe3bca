// The accessibility tree through UI Automation (COM, a single-threaded apartment per thread).
#include "windows_platform.hpp"

#include "com.hpp"
#include "ui_automation_client.hpp"
#include "wide_text.hpp"

namespace zelkin::probe::windows {

namespace {

// The defaults (2 s to reach a program, 20 s a request) let one hung browser stall a reading for
// about 22 s a window; an address that is not read in time is an empty one, and the next reading
// asks again. Before Windows 8 there is no IUIAutomation2, and the defaults stay.
constexpr DWORD connection_limit_ms = 500;
constexpr DWORD request_limit_ms = 800;

void limit_waiting(uia::Automation& automation) {
  ComPtr<uia::Automation2> limits;
  if (FAILED(automation.QueryInterface(uia::automation2_interface, reinterpret_cast<void**>(limits.out()))) || !limits)
    return;
  limits->put_ConnectionTimeout(connection_limit_ms);
  limits->put_TransactionTimeout(request_limit_ms);
}

class UiAutomationTree final : public AccessibleTree {
 public:
  std::optional<std::string> edit_field_value(std::uint32_t window, const std::vector<EditFieldRule>& rules) override {
    // Entered once per worker thread, left when the thread ends.
    thread_local Apartment apartment;
    if (!apartment.entered()) return std::nullopt;
    if (!automation_) {
      if (FAILED(CoCreateInstance(uia::automation_class, nullptr, CLSCTX_INPROC_SERVER, uia::automation_interface,
                                  reinterpret_cast<void**>(automation_.out()))))
        return std::nullopt;
      limit_waiting(*automation_.get());
    }
    ComPtr<uia::Element> root;
    if (FAILED(automation_->ElementFromHandle(window_handle(window), root.out())) || !root) return std::nullopt;
    for (const auto& rule : rules) {
      ComPtr<uia::Condition> condition;
      if (!edit_field_condition(rule, condition)) return std::nullopt;
      ComPtr<uia::Element> field;
      if (FAILED(root->FindFirst(uia::tree_scope_descendants, condition.get(), field.out()))) return std::nullopt;
      if (!field) continue;
      VARIANT value;
      VariantInit(&value);
      if (FAILED(field->GetCurrentPropertyValue(uia::value_property, &value))) return std::nullopt;
      std::string text;
      if (value.vt == VT_BSTR && value.bstrVal)
        text = win32::to_utf8(std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)));
      VariantClear(&value);
      return text;
    }
    return std::string();
  }

 private:
  bool property_condition(uia::PropertyId property, VARIANT value, ComPtr<uia::Condition>& out) {
    const HRESULT result = automation_->CreatePropertyCondition(property, value, out.out());
    return SUCCEEDED(result) && out;
  }

  bool text_condition(uia::PropertyId property, const std::wstring& text, ComPtr<uia::Condition>& out) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    const bool made = value.bstrVal && property_condition(property, value, out);
    VariantClear(&value);
    return made;
  }

  // An edit control with the rule's class name or automation id.
  bool edit_field_condition(const EditFieldRule& rule, ComPtr<uia::Condition>& out) {
    VARIANT edit;
    VariantInit(&edit);
    edit.vt = VT_I4;
    edit.lVal = uia::edit_control_type;
    ComPtr<uia::Condition> is_edit;
    ComPtr<uia::Condition> matches;
    if (!property_condition(uia::control_type_property, edit, is_edit)) return false;
    const bool by_class = !rule.class_name.empty();
    if (!text_condition(by_class ? uia::class_name_property : uia::automation_id_property,
                        by_class ? rule.class_name : rule.automation_id, matches))
      return false;
    return SUCCEEDED(automation_->CreateAndCondition(is_edit.get(), matches.get(), out.out())) && out;
  }

  ComPtr<uia::Automation> automation_;
};

}  // namespace

std::unique_ptr<AccessibleTree> ui_automation_tree() { return std::make_unique<UiAutomationTree>(); }

}  // namespace zelkin::probe::windows
