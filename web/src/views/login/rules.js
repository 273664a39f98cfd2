// 6 to 10 letters or digits, nothing else.
export const REGEXP_PWD = /^[a-zA-Z0-9]{6,10}$/;

export const PASSWORD_FORMAT_MESSAGE = "密码格式应为6-10位数字、字母、符号的任意两种组合";

// Form rules are checked when a field loses focus and again on submit.
function passwordValidator(_rule, value, callback) {
  if (value === "" || value == null) callback(new Error("请输入密码"));
  else if (!REGEXP_PWD.test(value)) callback(new Error(PASSWORD_FORMAT_MESSAGE));
  else callback();
}

export const usernameRule = [{ required: true, message: "请输入账号", trigger: "blur" }];
export const passwordRule = [{ validator: passwordValidator, trigger: "blur" }];

export const loginRules = { username: usernameRule, password: passwordRule };

export function registRules(form) {
  return {
    username: usernameRule,
    password: passwordRule,
    repeatPassword: [
      {
        validator: (_rule, value, callback) => {
          if (value === "" || value == null) callback(new Error("请输入确认密码"));
          else if (value !== form.password) callback(new Error("两次密码不一致!"));
          else callback();
        },
        trigger: "blur",
      },
    ],
  };
}
