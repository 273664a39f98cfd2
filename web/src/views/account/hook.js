import { onMounted, ref } from "vue";
import { errorText, isOk } from "@/api/http";
import { getMemberInfo } from "@/api/service";
import { getToken } from "@/utils/auth";
import { message } from "@/utils/message";

// The member record as the service reports it; loaded once per visit of the page.
export function useAccount() {
  const memberRef = ref({ mobile: "" });

  async function load() {
    const token = getToken() ?? {};
    try {
      const { data } = await getMemberInfo({ id: token.uid, token: token.accessToken });
      if (isOk(data)) {
        memberRef.value = { mobile: "", ...(data.content ?? {}) };
        message(data.msg, "success");
      } else {
        message(data?.msg, "error");
      }
    } catch (e) {
      message(errorText(e), "error");
    }
  }

  onMounted(load);
  return { memberRef };
}
