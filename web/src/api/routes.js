import { localRequest } from "@/mock";

export const getAsyncRoutes = () => localRequest("get", "/getAsyncRoutes");
